// kelva-publish: publishes firmware packages, the 7-Zip tool, manuals and the
// media converter into a catalogue folder (docs/publishing.md).
#include "publish.h"

int main(int argc, char** argv) { return kelva::publish::Main(argc, argv); }
