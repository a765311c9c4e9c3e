// The entry point of every program of the set on POSIX systems, which hand the command line
// over as bytes, as typed.
#include "entry.h"

int main(int argc, char** argv) {
    return run(argc, argv);
}
