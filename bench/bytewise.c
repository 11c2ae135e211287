/* SPDX-License-Identifier: MIT */
/* The floor for the benchmark: the same conversion done the plain way, a
 * byte at a time through the standard streams, getc and then eight fputc
 * calls per tape byte. */
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        puts("Usage: bytewise <tape_image> <wav_file>");
        return 1;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = in ? fopen(argv[2], "wb") : NULL;
    if (!out) {
        printf("Unable to open %s\n", in ? argv[2] : argv[1]);
        if (in) {
            fclose(in);
        }
        return 1;
    }
    fseek(in, 0, SEEK_END);
    const unsigned long n = (unsigned long)ftell(in);
    fseek(in, 0, SEEK_SET);
    const unsigned long data = n * 8;
    unsigned char header[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                                'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                1,   0,   0xC0, 0x12, 0,   0,   0xC0, 0x12, 0,   0,   1,
                                0,   8,   0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = (unsigned char)((data + 36) >> (8 * i));
        header[40 + i] = (unsigned char)(data >> (8 * i));
    }
    fwrite(header, 1, sizeof header, out);
    for (unsigned long i = 0; i < n; ++i) {
        const int byte = getc(in);
        for (int mask = 0x80; mask != 0; mask >>= 1) {
            fputc((byte & mask) ? 224 : 32, out);
        }
    }
    return fclose(out) == 0 ? 0 : 1;
}
