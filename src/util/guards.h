// The rand() draws that temporary file names used to make.
//
// Outputs are written through the output writer and intermediate data stays in memory, so no
// step names a temporary file any more; but the formats' fill bytes, nonces and stamps come from
// the same rand() sequence, and the draws the old names made must still happen, in their place,
// for every output to keep its bytes.
#pragma once

/** One `rand` draw, the number most temporary names carried. */
int zet_temp_draw_rand();
/** One `rand` draw masked to its low 16 bits. */
int zet_temp_draw_rand16();
