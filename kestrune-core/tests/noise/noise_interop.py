#!/usr/bin/python3
"""Runs our v6 Noise handshake against an independent implementation.

For IK and IX, with our side as initiator and as responder, the other side is
python3-dissononce, fed the same prologue (built here from its layout) and the
same keys. The handshake hashes, the raw split keys, the authenticated static
keys and one transport message each way must match. A few refusals are
checked too. Usage: noise_interop.py <path to kestrune-noise-driver>
"""

import os
import struct
import subprocess
import sys
import threading

from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

LABEL = b"kestrune-v6"
PROTOCOLS = {1: "Noise_IK_25519_ChaChaPoly_SHA256", 2: "Noise_IX_25519_ChaChaPoly_SHA256"}
FIRST_LEN = {1: 96, 2: 64}
ANSWER_LEN = {1: 48, 2: 96}
CONTEXTS = [(0x1122334455667788, 4001, 4002), (0x1FFFFFFFFFFFFF, 0, 0)]

DH = X25519DH()
failures = []
drivers = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def keypair(secret):
    return DH.generate_keypair(PrivateKey(secret))


def prologue(pattern, ctx, initiator_key, initiator_salt):
    session, irelay, rrelay = ctx
    return (LABEL + bytes([6, pattern]) + struct.pack(">IIQ", irelay, rrelay, session)
            + initiator_key + initiator_salt)


def py_state(pattern, initiator, pro, kp, rs=None):
    proto = NoiseProtocolFactory().get_noise_protocol(PROTOCOLS[pattern])
    hs = proto.create_handshakestate()
    hs.initialize(proto.pattern, initiator, pro, s=kp, rs=PublicKey(rs) if rs else None)
    return hs


class Driver:
    def __init__(self, exe, args):
        self.p = subprocess.Popen([exe] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.timer = threading.Timer(20, self.p.kill)
        self.timer.daemon = True
        self.timer.start()
        drivers.append(self)

    def send(self, tag, data):
        self.p.stdin.write("%s %s\n" % (tag, data.hex()))
        self.p.stdin.flush()

    def recv(self):
        return self.p.stdout.readline().split()

    def close(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.p.wait()
        self.timer.cancel()
        return rc


def ctx_args(ctx):
    return ["session=%d" % ctx[0], "irelay=%d" % ctx[1], "rrelay=%d" % ctx[2]]


def compare_result(words, peer, hs, c1, c2, what):
    check(words[:1] == ["result"], what + ": result line, got %r" % words)
    if words[:1] != ["result"]:
        return False
    check(words[1] == peer.hex(), what + ": peer static key")
    check(words[2] == hs.symmetricstate.get_handshake_hash().hex(), what + ": handshake hash")
    check(words[3] == c1._key.hex(), what + ": first split key")
    check(words[4] == c2._key.hex(), what + ": second split key")
    return True


def transport(drv, our_send_cs, our_recv_cs, expect_text, what):
    words = drv.recv()
    check(words[:1] == ["sealed"], what + ": sealed line")
    if words[:1] == ["sealed"]:
        check(our_recv_cs.decrypt_with_ad(b"", bytes.fromhex(words[1])) == expect_text,
              what + ": our transport message opens with the other implementation")
    text = b"from the other implementation"
    drv.send("sealed", our_send_cs.encrypt_with_ad(b"", text))
    check(drv.recv() == ["opened", text.hex()], what + ": its transport message opens with ours")


def ours_initiate(exe, pattern, ctx):
    what = "%s, ours initiating, ctx %r" % (PROTOCOLS[pattern], ctx)
    secret, salt = os.urandom(32), os.urandom(32)
    ours = keypair(secret).public.data
    resp = keypair(os.urandom(32))
    args = ["initiator", "secret=" + secret.hex(), "salt=" + salt.hex()] + ctx_args(ctx)
    if pattern == 1:
        args.append("pinned=" + resp.public.data.hex())
    drv = Driver(exe, args)
    words = drv.recv()
    check(words[:2] == ["first", str(pattern)], what + ": first line %r" % words)
    first = bytes.fromhex(words[2])
    check(len(first) == FIRST_LEN[pattern], what + ": first message size %d" % len(first))

    hs = py_state(pattern, False, prologue(pattern, ctx, ours, salt), resp)
    hs.read_message(first, bytearray())
    check(hs.rs.data == ours, what + ": authenticated initiator key")
    answer = bytearray()
    c1, c2 = hs.write_message(b"", answer)
    check(len(answer) == ANSWER_LEN[pattern], what + ": answer size %d" % len(answer))
    drv.send("answer", bytes(answer))
    if compare_result(drv.recv(), resp.public.data, hs, c1, c2, what):
        transport(drv, c2, c1, b"from the initiator", what)
    check(drv.close() == 0, what + ": driver exit code")


def ours_respond(exe, pattern, ctx):
    what = "%s, ours responding, ctx %r" % (PROTOCOLS[pattern], ctx)
    secret = os.urandom(32)
    ours = keypair(secret).public.data
    init = keypair(os.urandom(32))
    salt = os.urandom(32)
    hs = py_state(pattern, True, prologue(pattern, ctx, init.public.data, salt), init,
                  rs=ours if pattern == 1 else None)
    first = bytearray()
    hs.write_message(b"", first)
    drv = Driver(exe, ["responder", "secret=" + secret.hex(), "salt=" + salt.hex(),
                       "clear=" + init.public.data.hex(), "pattern=%d" % pattern] + ctx_args(ctx))
    drv.send("first", bytes(first))
    words = drv.recv()
    check(words[:1] == ["answer"], what + ": answer line %r" % words)
    answer = bytes.fromhex(words[1])
    check(len(answer) == ANSWER_LEN[pattern], what + ": answer size %d" % len(answer))
    c1, c2 = hs.read_message(answer, bytearray())
    check(hs.rs.data == ours, what + ": authenticated responder key")
    if compare_result(drv.recv(), init.public.data, hs, c1, c2, what):
        transport(drv, c1, c2, b"from the responder", what)
    check(drv.close() == 0, what + ": driver exit code")


def refusals(exe):
    ctx = CONTEXTS[0]
    # Our IX responder: the authenticated key is not the clear key it was given.
    init = keypair(os.urandom(32))
    salt = os.urandom(32)
    claimed = keypair(os.urandom(32)).public.data
    hs = py_state(2, True, prologue(2, ctx, claimed, salt), init)
    first = bytearray()
    hs.write_message(b"", first)
    drv = Driver(exe, ["responder", "secret=" + os.urandom(32).hex(), "salt=" + salt.hex(),
                       "clear=" + claimed.hex(), "pattern=2"] + ctx_args(ctx))
    drv.send("first", bytes(first))
    check(drv.recv() == ["error", "3"], "IX static key not the clear key gives kind 3")
    drv.close()

    # Our IK responder with another session id in its prologue.
    secret = os.urandom(32)
    hs = py_state(1, True, prologue(1, ctx, init.public.data, salt), init,
                  rs=keypair(secret).public.data)
    first = bytearray()
    hs.write_message(b"", first)
    other = (ctx[0] + 1, ctx[1], ctx[2])
    drv = Driver(exe, ["responder", "secret=" + secret.hex(), "salt=" + salt.hex(),
                       "clear=" + init.public.data.hex(), "pattern=1"] + ctx_args(other))
    drv.send("first", bytes(first))
    check(drv.recv() == ["error", "1"], "IK prologue mismatch gives kind 1 at the responder")
    drv.close()

    # Our IX initiator reading an answer made over another prologue.
    secret = os.urandom(32)
    drv = Driver(exe, ["initiator", "secret=" + secret.hex(), "salt=" + salt.hex()]
                 + ctx_args(ctx))
    words = drv.recv()
    hs = py_state(2, False, prologue(2, (ctx[0], ctx[1], 0), keypair(secret).public.data, salt),
                  keypair(os.urandom(32)))
    hs.read_message(bytes.fromhex(words[2]), bytearray())
    answer = bytearray()
    hs.write_message(b"", answer)
    drv.send("answer", bytes(answer))
    check(drv.recv() == ["error", "1"], "IX prologue mismatch gives kind 1 at the initiator")
    drv.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]
    runs = 0
    cases = [(f, p, c) for p in (1, 2) for c in CONTEXTS for f in (ours_initiate, ours_respond)]
    for f, p, c in cases:
        try:
            f(exe, p, c)
        except Exception as e:  # a refusal by either side shows up here
            check(False, "%s(%s, %r) raised %r" % (f.__name__, PROTOCOLS[p], c, e))
        runs += 1
    try:
        refusals(exe)
    except Exception as e:
        check(False, "refusals raised %r" % e)
    for d in drivers:
        if d.p.poll() is None:
            d.p.kill()
            d.p.wait()
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("noise interop: %d handshakes and 3 refusals agree with dissononce" % runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
