// The table of rates and divisors shared by B and the start-up rate.
#include "console/rates.h"

#include "wire/wire.h"

namespace {

// Only the first two characters of a name select its row; the names are never printed.
const char rate_table[RATE_COUNT][8] = {"115600", "57800", "38200", "19600", "9600", "4800",
                                        "2400",   "1200",  "600",   "300",   "150",  "75"};
const uint16_t rate_divisors[RATE_COUNT] = {1, 2, 3, 6, 12, 24, 48, 96, 192, 384, 768, 1536};

}  // namespace

int rate_by_key(const char *text, uint16_t &divisor) {
    char first = text[0];
    char second = first ? text[1] : 0;
    for (int row = 0; row < RATE_COUNT; row++) {
        if (rate_table[row][0] == first && rate_table[row][1] == second) {
            divisor = rate_divisors[row];
            return 1;
        }
    }
    return 0;
}

int rate_by_baud(uint32_t baud, uint16_t &divisor) {
    for (int row = 0; row < RATE_COUNT; row++) {
        if (rate_baud(row) == baud) {
            divisor = rate_divisors[row];
            return 1;
        }
    }
    return 0;
}

uint32_t rate_baud(int row) {
    return UART_CLOCK / rate_divisors[row];
}
