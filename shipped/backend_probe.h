// Every function of the processor backend that the production image holds,
// called one by one with fixed arguments: the shipped bytes of each one run
// (also those no scenario reaches, such as the widths only the width-coded
// primitives could ask for), and the host build calls the emulated
// machine's functions with the same arguments. Both give a text report of
// each call's result and the accesses it made.
#pragma once

#include <cstdint>
#include <string>

namespace shipped {

// The image's functions are found in its link map (preferred base
// `imageBase`); `loaded` is where the image is loaded, or 0 for the host
// build. False with *error when the map cannot be read.
bool BackendProbe(const std::string& mapPath, uint64_t imageBase, uint64_t loaded, std::string* report,
                  std::string* error);

}  // namespace shipped
