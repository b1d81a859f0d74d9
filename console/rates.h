// The link rates the B command offers, from 115200 baud (divisor 1) down to 75 (divisor 1536),
// and the two ways of naming one: as B reads it, by its first two characters, and as an exact
// number of baud, for the rate the program starts at.
#pragma once

#include <cstdint>

constexpr int RATE_COUNT = 12;

// B's lookup: the divisor of the first row whose name starts with the two characters at text
// (the second may be the end of the text); 1, or 0 when no row matches.
int rate_by_key(const char *text, uint16_t &divisor);

// The divisor of the row whose rate is exactly baud; 1, or 0 when no row has that rate.
int rate_by_baud(uint32_t baud, uint16_t &divisor);

// The rate of a row (0 to RATE_COUNT - 1) in baud: 115200 / its divisor.
uint32_t rate_baud(int row);
