#ifndef DRV2H_IMAGE_DIGEST_FOR_TESTS_H
#define DRV2H_IMAGE_DIGEST_FOR_TESTS_H

// What the tests take of the digest beyond what the program does
// (image_digest.h).

// The 128-bit product of two 64-bit numbers, as the digest makes it where
// the compiler gives no 128-bit type (i686): its high and low halves.
void wide_product_of_halves(unsigned long long a, unsigned long long b, unsigned long long &high,
                            unsigned long long &low);

#endif
