#pragma once
// The program entry of kestrune: what runs before the start-up sequence.

namespace kestrune::app {

// main() of the kestrune program; answers the exit code.
int program_entry(int argc, char** argv);

}  // namespace kestrune::app
