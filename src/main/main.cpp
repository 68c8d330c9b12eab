/*
 * Reduces failure codes such as 1003, too large for an eight-bit exit status, to 0, 1 or 2.
 */
#include "main/dispatch.h"

int main(int argc, char** argv) { return zet_exit_status(zet_main(argc, argv)); }
