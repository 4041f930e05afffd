// Process entry point: the whole start-up is run_app.
#include "app/start.h"

int main(int argc, char** argv) { return lorvi::run_app(argc, argv); }
