/* The port 0x80 codes, from the one table of them (port_codes.def, installed
 * beside this header): one constant per row, named as the table names it. */
#ifndef HSTI_KIT_PORT_CODES_H
#define HSTI_KIT_PORT_CODES_H

#include <stdint.h>

#define PORT_PROGRESS(code, name, where, what) static const uint32_t name = code;
#define PORT_STOP(code, name, where, what) static const uint32_t name = code;
#include "hsti_kit/port_codes.def"
#undef PORT_PROGRESS
#undef PORT_STOP

#endif /* HSTI_KIT_PORT_CODES_H */
