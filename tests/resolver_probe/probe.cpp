// Usage: tv_resolver_probe NAME OUTFILE. Resolves NAME with the process resolver, runs loop 0 until
// the answer arrives, and writes "error count first last" to OUTFILE.
#include <cstdio>

#include "foundation/fdl.h"
#include "transport/resolver.h"

namespace {

struct answer : tv::resolve_cb {
    bool done = false;
    int32_t error = 0;
    std::vector<uint32_t> addresses;
    void on_resolved(int32_t e, int32_t count, const uint32_t* a) override {
        done = true;
        error = e;
        addresses.assign(a, a + count);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    tv::fdl_init();
    answer a;
    tv::resolve_async(argv[1], &a);
    for (int i = 0; i < 3000 && !a.done; ++i)
        tv::fdl_wait(tv::fdl_max_wait_ms, 0);
    if (!a.done)
        return 3;
    FILE* f = std::fopen(argv[2], "w");
    if (!f)
        return 4;
    std::fprintf(f, "%d %zu %08x %08x\n", a.error, a.addresses.size(),
                 a.addresses.empty() ? 0u : a.addresses.front(),
                 a.addresses.empty() ? 0u : a.addresses.back());
    std::fclose(f);
    return 0;
}
