/*
 * Passes the command-line arguments, without the program name, to RunEntryPoint and returns its
 * exit code.
 */
#include <string>
#include <vector>

#include "EntryPoint.h"

int main(int argc, char** argv) {
  return quorvel::RunEntryPoint(std::vector<std::string>(argv + 1, argv + argc));
}
