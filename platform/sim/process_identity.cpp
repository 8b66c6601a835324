/*
 * Answers questions about processes and files from tables that a test fills in. Opening a pid
 * yields a handle that remembers the generation of that process, and each later question looks the
 * process up again, so a handle goes stale when its process ends or the pid is reused. File
 * questions first run the path through resolve(), which follows links in the entry table, and then
 * read the entry or its inode number. One mutex guards all of it, and the handles lock it too.
 */
#include "platform/sim/process_identity.hpp"

#include <vector>

namespace kestrune::platform::sim {

namespace {
constexpr int kMaxLinks = 40;
constexpr std::uint64_t kDevice = 1;

OsError no_such_process() { return OsError::from_code(os_code::kNoSuchProcess); }
}  // namespace

// Kept out of the unnamed namespace because ProcessTable's friend declaration names this class,
// which needs the private mutex and process map. It holds a plain reference, so the table must
// outlive its handles.
class SimProcess final : public ProcessHandle {
 public:
  SimProcess(ProcessTable& table, std::uint32_t pid, std::uint64_t generation)
      : table_(table), pid_(pid), generation_(generation) {}

  std::uint32_t pid() const override { return pid_; }

  Result<ProcessAccount, OsError> account() override {
    std::scoped_lock lock(table_.mu_);
    KR_TRY(const ProcessTable::Process* p, find());
    if (p->account_error) return err(*p->account_error);
    return p->account;
  }

  // Copies the image under the lock, then runs the one-time hook, so a test can end or replace the
  // process exactly between this read and the caller's next check. The path is still returned in
  // that case, while confirm_alive() then fails. An ordered image error returns before the hook is
  // taken, which leaves it for a later read.
  Result<std::string, OsError> image_path() override {
    std::function<void()> after;
    std::string image;
    {
      std::scoped_lock lock(table_.mu_);
      KR_TRY(ProcessTable::Process * p, find());
      if (p->image_error) return err(*p->image_error);
      image = p->image;
      after = std::move(p->after_image_read);
      // A moved-from std::function has an unspecified value, so it is cleared to make sure the
      // hook runs only once.
      p->after_image_read = nullptr;
    }
    // Called after the lock is released, because the hook may call end() or start(), which lock
    // the same non-recursive mutex.
    if (after) after();
    return image;
  }

  Result<std::optional<std::string>, OsError> initial_env(std::string_view name) override {
    std::scoped_lock lock(table_.mu_);
    KR_TRY(const ProcessTable::Process* p, find());
    if (p->env_error) return err(*p->env_error);
    auto it = p->env.find(std::string(name));
    // A variable that is not set is a success without a value, distinct from one set to an empty
    // string.
    if (it == p->env.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Result<void, OsError> confirm_alive() override {
    std::scoped_lock lock(table_.mu_);
    KR_TRY_VOID(find());
    return {};
  }

 private:
  // Under the table's lock: the process this handle opened, while it lives.
  Result<ProcessTable::Process*, OsError> find() {
    // The generation tells apart processes that share a pid: if a handle was opened at generation
    // 1 and start() reuses the pid with generation 2, the old handle gets kNoSuchProcess. The
    // returned pointer is good only while the lock is held, since start() overwrites the slot.
    auto it = table_.processes_.find(pid_);
    if (it == table_.processes_.end() || !it->second.alive || it->second.generation != generation_) {
      return err(no_such_process());
    }
    return &it->second.process;
  }

  ProcessTable& table_;
  std::uint32_t pid_;
  std::uint64_t generation_;
};

// resolve() passes the root without a lookup, but identify() and entry_status() on "/" still need
// its entry and inode.
ProcessTable::ProcessTable() { add_dir("/"); }

void ProcessTable::start(std::uint32_t pid, Process process) {
  std::scoped_lock lock(mu_);
  processes_[pid] = Slot{next_generation_++, true, std::move(process)};
}

void ProcessTable::end(std::uint32_t pid) {
  std::scoped_lock lock(mu_);
  // The slot stays, marked as ended, so current_account() and current_image() can still read it.
  // An unknown pid is ignored.
  if (auto it = processes_.find(pid); it != processes_.end()) it->second.alive = false;
}

void ProcessTable::set_current(std::uint32_t pid) {
  std::scoped_lock lock(mu_);
  current_ = pid;
}

void ProcessTable::add_file(const std::filesystem::path& path, std::uint32_t owner, unsigned mode) {
  std::scoped_lock lock(mu_);
  const std::string key = path.lexically_normal().string();
  // Adding a path again replaces its entry, clears an ordered error and gives it a new inode
  // number, as if the file had been swapped for another.
  entries_[key] = Entry{EntryStatus{false, false, owner, mode}, {}, std::nullopt};
  inodes_[key] = next_inode_++;
}

void ProcessTable::add_dir(const std::filesystem::path& path, std::uint32_t owner, unsigned mode) {
  std::scoped_lock lock(mu_);
  const std::string key = path.lexically_normal().string();
  entries_[key] = Entry{EntryStatus{false, true, owner, mode}, {}, std::nullopt};
  inodes_[key] = next_inode_++;
}

void ProcessTable::add_link(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::scoped_lock lock(mu_);
  const std::string key = path.lexically_normal().string();
  // The target is stored as given and need not exist; a relative one is read against the link's
  // folder at lookup.
  entries_[key] = Entry{EntryStatus{true, false, 0, 0777}, target.string(), std::nullopt};
  inodes_[key] = next_inode_++;
}

void ProcessTable::set_entry_error(const std::filesystem::path& path, OsError error) {
  std::scoped_lock lock(mu_);
  // An unknown path gains an entry here but no inode number.
  entries_[path.lexically_normal().string()].error = std::move(error);
}

void ProcessTable::remove(const std::filesystem::path& path) {
  std::scoped_lock lock(mu_);
  // Only this path goes. Entries below a removed folder remain in the table, but resolve() stops
  // at the missing folder with kNotFound.
  entries_.erase(path.lexically_normal().string());
  inodes_.erase(path.lexically_normal().string());
}

Result<std::unique_ptr<ProcessHandle>, OsError> ProcessTable::open(std::uint32_t pid) {
  std::scoped_lock lock(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.alive) return err(no_such_process());
  return std::unique_ptr<ProcessHandle>(std::make_unique<SimProcess>(*this, pid, it->second.generation));
}

ProcessAccount ProcessTable::current_account() {
  std::scoped_lock lock(mu_);
  auto it = processes_.find(current_);
  // Without a known current process this gives a default account, where current_image() gives an
  // error.
  return it == processes_.end() ? ProcessAccount{} : it->second.process.account;
}

Result<std::string, OsError> ProcessTable::current_image() {
  std::scoped_lock lock(mu_);
  auto it = processes_.find(current_);
  if (it == processes_.end()) return err(no_such_process());
  if (it->second.process.image_error) return err(*it->second.process.image_error);
  return it->second.process.image;
}

// Walks the path part by part, with done holding the part already free of links. On a link it puts
// the target in place of the walked part, appends the remaining parts and starts over from the
// root, since the target may lead through links itself. Links in the middle are followed whatever
// follow_last says.
Result<std::filesystem::path, OsError> ProcessTable::resolve(const std::filesystem::path& path,
                                                              bool follow_last) const {
  std::filesystem::path pending = path.lexically_normal();
  // Each followed link uses up one pass and the last pass must finish without one: 40 links still
  // resolve, while a 41st, or a loop, ends in kTooManyLinks.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::vector<std::filesystem::path> parts(pending.begin(), pending.end());
    std::filesystem::path done;
    bool restarted = false;
    for (std::size_t i = 0; i < parts.size() && !restarted; ++i) {
      const std::filesystem::path next = done / parts[i];
      const bool last = i + 1 == parts.size();
      if (next == next.root_path()) {
        done = next;
        continue;
      }
      auto it = entries_.find(next.string());
      if (it == entries_.end()) {
        if (last) return next;  // the caller decides what a missing last part means
        return err(OsError::from_code(os_code::kNotFound));
      }
      if (it->second.status.is_link && (!last || follow_last)) {
        std::filesystem::path target(it->second.link_target);
        // For "/opt/cur/bin" with cur pointing to "v2", done is "/opt", so the next pass walks
        // "/opt/v2/bin".
        std::filesystem::path rest = target.is_absolute() ? target : done / target;
        for (std::size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
        pending = rest.lexically_normal();
        restarted = true;
        continue;
      }
      if (!last && !it->second.status.is_dir) return err(OsError::from_code(os_code::kNotDirectory));
      done = next;
    }
    if (!restarted) return done;
  }
  return err(OsError::from_code(os_code::kTooManyLinks));
}

Result<FileIdentity, OsError> ProcessTable::identify(const std::filesystem::path& path) {
  std::scoped_lock lock(mu_);
  // Follows a final link, so a link and its target share one identity. An error set on the entry
  // is not consulted here.
  KR_TRY(std::filesystem::path real, resolve(path, true));
  auto it = inodes_.find(real.string());
  if (it == inodes_.end()) return err(OsError::from_code(os_code::kNotFound));
  return FileIdentity{kDevice, it->second};
}

Result<EntryStatus, OsError> ProcessTable::entry_status(const std::filesystem::path& path) {
  std::scoped_lock lock(mu_);
  // Leaves a final link unfollowed, so the status describes the link itself.
  KR_TRY(std::filesystem::path real, resolve(path, false));
  auto it = entries_.find(real.string());
  if (it == entries_.end()) return err(OsError::from_code(os_code::kNotFound));
  if (it->second.error) return err(*it->second.error);
  return it->second.status;
}

}  // namespace kestrune::platform::sim
