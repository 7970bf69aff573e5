// A core file as the check must refuse it: each include below is one that
// belongs in a system's folder.
#include "platform/host/lines.h"

#include <cstdint>
#  include <sys/socket.h>
#include <Windows.h>
#include "platform/host/posix/serial.h"
