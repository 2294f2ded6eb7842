/*
 * Hands the arguments to RunMain::start and exits with its result.
 */
#include "runMain.h"

int main(int argc, char** argv)
{
    return RunMain::start(argc, argv);
}
