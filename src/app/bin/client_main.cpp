#include "app/windows_client.h"

int main(int argc, char** argv) { return veltrane::windows_client_main(argc, argv); }
