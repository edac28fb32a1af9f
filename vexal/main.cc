#include "vexal/startup.h"

int main(int argc, char** argv) { return vexal::Main(argc, argv); }
