// The fuzz targets' operator new and delete: every block comes from the
// sanitizer's malloc as before, but the few large ones (the emulated PC's
// 1 MB of memory and its I/O port table, made anew for every input) are
// kept when deleted and handed to the next request of the same size.
// Under ASan a large block is a fresh mapping each time, and faulting its
// pages in cost more than the door's whole run; kept, it costs a memset.
//
// What this gives up, in the fuzz build only: a use after free of a kept
// block, and a delete that does not match its new, go unseen. Every other
// block is checked as before.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t LARGE = 256 * 1024;
constexpr int KEPT_MAX = 8;

struct Kept {
    void* p;
    size_t size;
};
Kept kept[KEPT_MAX];
int kept_count = 0;

void* take(size_t n) {
    if (n >= LARGE) {
        for (int i = 0; i < kept_count; ++i) {
            if (kept[i].size == n) {
                void* p = kept[i].p;
                kept[i] = kept[--kept_count];
                return p;
            }
        }
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void give(void* p) noexcept {
    if (p == nullptr) return;
    size_t n = malloc_usable_size(p);
    if (n >= LARGE && kept_count < KEPT_MAX) {
        kept[kept_count++] = {p, n};
        return;
    }
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return take(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
