// `sumbrel web`: the sysop's console in a browser. One process, run as the
// board's user, serves the node list and each node's live screen over
// HTTPS (or plain HTTP on a loopback address, for a reverse proxy on the
// same machine) and a WebSocket, as one more client of the nodes' console
// sockets in one directory.
//
//   sumbrel web --listen ADDR:PORT [--cert FILE --key FILE] [--config FILE]
//               [--allow-shell] [--idle MINUTES] [--remember DAYS]
//               [--host NAME]... [--proxy ADDR]... [DIR]
//   sumbrel web --set-password [--config FILE]
//   sumbrel web --devices | --forget-devices [--config FILE]
//
// The pieces: auth.h (password file, sessions, remembered devices, sign-in
// limits), address.h (the client's address, the names served), board.h
// (the links to the consoles and the browsers watching them), keys.h (what
// a browser may send a door), server.h (HTTP, WebSocket and TLS), and the
// browser's files in page/.
#pragma once

namespace web {

// The directory of consoles when none is given is the wfc's, the one the
// README has every node put its console socket in (sysop/wfc.h,
// default_console_dir).

// argv[0] is "web". Returns the process's exit status: 0, 1 when the
// server could not start or stopped on an error, 2 for a bad command line.
int run_web(int argc, char** argv);

}  // namespace web
