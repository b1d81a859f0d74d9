// Verified block moves: a written block read back and compared, a read block read again until
// two copies agree. Each copy still goes through the checksummed exchange; the second copy
// catches what the checksum cannot, errors that cancel out in the byte sum.
#include <cstring>

#include "monitor/monitor.h"

int mon_wmem_verified(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                      const uint8_t *source, uint8_t *scratch, int &differs) {
    differs = 0;
    for (int write = 0; write <= VERIFY_REWRITES; write++) {
        if (!mon_wmem(space, segment, offset, count, source)) return 0;
        if (!mon_rmem(space, segment, offset, count, scratch)) return 0;
        if (memcmp(scratch, source, count) == 0) return 1;
    }
    differs = 1;
    return 0;
}

int mon_rmem_agreed(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                    uint8_t *destination, uint8_t *scratch, int &differs) {
    differs = 0;
    if (!mon_rmem(space, segment, offset, count, destination)) return 0;
    for (int read = 1; read < VERIFY_READS; read++) {
        if (!mon_rmem(space, segment, offset, count, scratch)) return 0;
        if (memcmp(scratch, destination, count) == 0) return 1;
        memcpy(destination, scratch, count);
    }
    differs = 1;
    return 0;
}
