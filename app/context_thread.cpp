/*
 * Runs a callable to its end on a thread with a larger stack and carries an escaping exception
 * back as plain data, so that the calling thread ends the process.
 */
#include "app/context_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/fatal.hpp"
#include "platform/thread.hpp"

namespace kestrune::app {

void run_on_context_thread(const std::function<void()>& generate) {
  bool failed = false;
  std::string what;
  auto ran = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      generate();
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
    }
  });
  if (!ran) fatal(kContextThreadFailed);
  if (failed) {
    std::string line(kContextPanicked);
    // An exception not derived from std::exception leaves no text, and no colon.
    if (!what.empty()) line += ": " + what;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(kContextPanicExitCode);
  }
}

}  // namespace kestrune::app
