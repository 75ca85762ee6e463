#include "app/application.h"

int main(int argc, char** argv) { return rv::app::runApplication(argc, argv); }
