#pragma once
// The stand-in program as a real child process: its standard output read
// line by line with a deadline, a signal sent to it, its exit status.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::tools::account_standin::testing {

class Child {
 public:
  // Starts `program` with `args`; standard error goes to `stderr_file`.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& stderr_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output without its newline; none at the end of
  // the output or after `within`.
  std::optional<std::string> line(std::chrono::milliseconds within);
  void terminate();  // SIGTERM
  // The exit code (-1 when it was killed by a signal), waiting at most
  // `within`; none when it still runs (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds within);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace kestrune::tools::account_standin::testing
