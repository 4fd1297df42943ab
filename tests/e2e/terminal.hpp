// Runs a program on a pseudo-terminal of its own, as a user at a terminal
// would.
#pragma once

#include <string>
#include <vector>

namespace qortest {

// Starts argv[0] with `environment` on a new pseudo-terminal, types `input`
// there, and returns what it wrote there (at most 20 s).
std::string output_on_a_terminal(const std::vector<std::string> &argv,
                                 const std::vector<std::string> &environment,
                                 const std::string &input = {});

}  // namespace qortest
