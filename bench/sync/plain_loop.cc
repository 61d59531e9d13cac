// The plain peer: the copy loop on Debian's libsqlite3 over unencrypted copies.
#include "sync_common.h"

int main(int argc, char** argv) { return imgsync::bench::LoopMain(argc, argv, nullptr, nullptr); }
