// Compiled by the compile checks only: a log_printf call whose argument does not match its format.
#include "foundation/log.h"

void check(unsigned long long v) {
#ifdef MISMATCH
    tv::log_printf("cfg: read %u routes\n", v);
#else
    tv::log_printf("cfg: read %llu routes\n", v);
#endif
}
