/*
 * Each function advances the shared rand() sequence by exactly one draw.
 */
#include "util/guards.h"

#include <cstdlib>

int zet_temp_draw_rand() { return rand(); }
int zet_temp_draw_rand16() { return rand() & 0xFFFF; }
