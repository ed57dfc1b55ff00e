// The frame benchmark's memory rows: for the scene at each size, with picture caching off and on,
// a child process of the benchmark draws the same scene frame after frame and reports its own
// figures (peak resident memory, GPU bytes of the texture cache and the GPU cache, textures made
// and deleted per frame, the slowest frame over the median), which the parent prints as a table.
#pragma once

#include <optional>

namespace vexil::frame_bench {

// When the arguments name a memory child ("--memory_child=N,C" with C 0 or 1 for picture caching),
// runs it, prints its figures on stdout and returns its exit code.
std::optional<int> run_memory_child(int argc, char** argv);

// Runs a child of this program for each row and prints the table.
void print_memory_table();

}  // namespace vexil::frame_bench
