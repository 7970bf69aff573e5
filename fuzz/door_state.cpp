// Puts the door's variables back as they stood at start-up (see
// door_state.h), so each fuzz input runs the door as a fresh process.
#include <cstddef>
#include <cstdlib>
#include <vector>

// Weak: a target that runs none of the door's code has no such sections,
// and the bounds are then null.
extern "C" {
extern char __start_sumbrel_door_bss[] __attribute__((weak));
extern char __stop_sumbrel_door_bss[] __attribute__((weak));
extern char __start_sumbrel_door_data[] __attribute__((weak));
extern char __stop_sumbrel_door_data[] __attribute__((weak));
}

namespace fuzz {

namespace {

struct Section {
    char* start;
    char* stop;
    std::vector<char> first;  // the bytes before any input ran
};

// The sections hold the sanitizer's red zones between the variables, which
// no instrumented access may touch: copy byte by byte, uninstrumented (the
// volatile keeps the loop from becoming a checked memcpy).
__attribute__((no_sanitize("address"))) void copy(volatile char* to, const volatile char* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

std::vector<Section>& sections() {
    static std::vector<Section> s = [] {
        std::vector<Section> v = {{__start_sumbrel_door_bss, __stop_sumbrel_door_bss, {}},
                                  {__start_sumbrel_door_data, __stop_sumbrel_door_data, {}}};
        for (Section& x : v) {
            if (x.start == nullptr || x.stop == nullptr) x.start = x.stop = nullptr;
            x.first.resize(static_cast<size_t>(x.stop - x.start));
            copy(x.first.data(), x.start, x.first.size());
        }
        return v;
    }();
    return s;
}

}  // namespace

void fresh_door_state() {
    // The first call keeps the start-up state; every call puts it back.
    for (Section& x : sections()) copy(x.start, x.first.data(), x.first.size());
}

}  // namespace fuzz
