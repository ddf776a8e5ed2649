// The UEFI status names the %r conversion prints, as the engine's
// description lists them: the warnings 0 to 5, then the errors 1 to 33 (the
// code with the error bit set). Read by the conversion tests and the
// reference model, so the list is written once on the test side.
#pragma once

namespace status_names {

inline constexpr const char* kWarnings[6] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// kErrors[code - 1] for error code 1 to 33.
inline constexpr const char* kErrors[33] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
};

}  // namespace status_names
