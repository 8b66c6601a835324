/*
 * Passes the process arguments to `program_entry` and returns its exit code.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return kestrune::app::program_entry(argc, argv); }
