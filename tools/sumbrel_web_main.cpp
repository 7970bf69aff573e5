// sumbrel-web: `sumbrel web`'s program (platform/host/web/web.h), which
// `sumbrel web ARGS` runs as `sumbrel-web ARGS`. A program of its own, so
// that the door maps none of its TLS, hashing and HTTP code.
#include "platform/host/web/web.h"

int main(int argc, char** argv) { return web::run_web(argc, argv); }
