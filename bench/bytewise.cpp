// The floor for the benchmark: the same conversion done the plain way, a
// byte at a time through the standard streams, getc and then eight putc
// calls per tape byte.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::puts("Usage: bytewise <tape_image> <wav_file>");
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = in ? std::fopen(argv[2], "wb") : nullptr;
    if (!out) {
        std::printf("Unable to open %s\n", in ? argv[2] : argv[1]);
        return 1;
    }
    std::fseek(in, 0, SEEK_END);
    const unsigned long n = static_cast<unsigned long>(std::ftell(in));
    std::fseek(in, 0, SEEK_SET);
    const unsigned long data = n * 8;
    const unsigned long sizes[] = {data + 36, data};
    unsigned char header[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                                'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                1,   0,   0xC0, 0x12, 0,   0,   0xC0, 0x12, 0,   0,   1,
                                0,   8,   0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<unsigned char>(sizes[0] >> (8 * i));
        header[40 + i] = static_cast<unsigned char>(sizes[1] >> (8 * i));
    }
    std::fwrite(header, 1, sizeof header, out);
    for (unsigned long i = 0; i < n; ++i) {
        const int byte = std::getc(in);
        for (int mask = 0x80; mask != 0; mask >>= 1) {
            std::putc((byte & mask) ? 224 : 32, out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
