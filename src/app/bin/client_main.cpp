/*
 * Process entry point that hands its arguments to packaged_entry_main and returns its status.
 */
#include "app/packaged_entry.h"

int main(int argc, char** argv) { return veltrane::packaged_entry_main(argc, argv); }
