// The production image's link map (lld-link /map), read once for the
// harness: the backend probe finds the seam functions to call in it, the
// fault handler the seam functions it breaks on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shipped {

struct LinkMapSymbol {
  uint64_t rva;  // address relative to the image base
  std::string name;
};

// The public symbols of the map at `path`, in the map's order: the lines
// "SSSS:OOOOOOOO name address ..." whose address (hex) is at or above
// imageBase. False with *error when the file cannot be read.
bool ReadLinkMap(const std::string& path, uint64_t imageBase, std::vector<LinkMapSymbol>* out,
                 std::string* error);

}  // namespace shipped
