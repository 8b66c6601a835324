// A file's bytes as Base64 text, read a slice at a time so that a large file
// never becomes one big array in the page.

// A multiple of 3, so that no chunk but the last carries padding.
export const BASE64_CHUNK = 3 * 256 * 1024;
const CHARS_AT_ONCE = 0x8000;

function chunkToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHARS_AT_ONCE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHARS_AT_ONCE) as unknown as number[]);
  }
  return btoa(binary);
}

export async function blobToBase64(blob: Blob, chunk = BASE64_CHUNK): Promise<string> {
  if (chunk <= 0 || chunk % 3 !== 0) throw new Error("the chunk size must be a multiple of 3");
  const parts: string[] = [];
  for (let at = 0; at < blob.size; at += chunk) {
    const bytes = new Uint8Array(await blob.slice(at, at + chunk).arrayBuffer());
    parts.push(chunkToBase64(bytes));
  }
  return parts.join("");
}
