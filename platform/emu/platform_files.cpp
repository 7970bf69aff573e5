// The file calls of platform/dos.h on the emulated PC: DOS's handle and
// directory functions (INT 21h 0Eh, 19h, 3Bh-42h, 47h) on the machine's DOS
// file system. Every one is a boundary and counts as activity.
#include "platform/dos.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"

using emu::DosFiles;
using emu::Machine;

namespace {

DosFiles& enter() {
    Machine& m = Machine::current();
    m.boundary();
    m.note_activity();
    return *m.files;
}

}  // namespace

int16_t dos_open(const char* path, uint8_t mode, uint16_t* handle) {
    return enter().open(path, mode, handle);
}

int16_t dos_create(const char* path, uint16_t* handle) { return enter().create(path, handle); }

int16_t dos_close(uint16_t handle) { return enter().close(handle); }

int16_t dos_read(uint16_t handle, void* buf, uint16_t n, uint16_t* got) {
    return enter().read(handle, buf, n, got);
}

int16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* put) {
    return enter().write(handle, buf, n, put);
}

int16_t dos_seek(uint16_t handle, int32_t offset, uint8_t whence, int32_t* pos) {
    return enter().seek(handle, offset, whence, pos);
}

uint8_t dos_get_drive() { return enter().drive(); }

void dos_set_drive(uint8_t drive) { enter().set_drive(drive); }

int16_t dos_get_cwd(uint8_t drive, char* buf) { return enter().get_cwd(drive, buf); }

int16_t dos_chdir(const char* path) { return enter().chdir(path); }
