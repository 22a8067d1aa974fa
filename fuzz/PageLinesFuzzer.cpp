// The page-line reader against any bytes in any split.
//
// The input is the loader's output; its last bytes choose where the reads
// are cut. Whatever the bytes, the reader must not fail, and cutting the
// stream differently must not change the page on screen, the page being
// read or what is left over.

#include "protocol/WindowProtocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool native = input.ConsumeBool();
    std::vector<size_t> cuts;
    for (int i = input.ConsumeIntegralInRange(0, 16); i > 0; --i)
        cuts.push_back(input.ConsumeIntegral<uint16_t>());
    const std::string stream = input.ConsumeRemainingBytesAsString();

    WindowProtocol::PageReader whole;
    whole.read(QByteArrayView(stream.data(), qsizetype(stream.size())), native);

    WindowProtocol::PageReader pieces;
    size_t at = 0;
    for (size_t cut : cuts) {
        const size_t length = std::min(cut % 512, stream.size() - at);
        pieces.read(QByteArrayView(stream.data() + at, qsizetype(length)), native);
        at += length;
    }
    pieces.read(QByteArrayView(stream.data() + at, qsizetype(stream.size() - at)), native);

    require(whole.shown == pieces.shown);
    require(whole.pending == pieces.pending);
    require(whole.buffer == pieces.buffer);
    require(whole.pastBounds == pieces.pastBounds && whole.pendingBytes == pieces.pendingBytes);
    // No page past the reader's bounds is ever read or shown.
    for (const Items* page : {&whole.pending, &whole.shown}) {
        require(page->size() <= WindowProtocol::maxPageItems);
        for (const Item& item : *page)
            require(item.options.size() <= WindowProtocol::maxItemOptions);
    }
    require(whole.pendingBytes <= WindowProtocol::maxPageBytes);
    require(!whole.buffer.contains('\n'));
    require(!native || whole.shown.isEmpty());
    // Fields are cut at tabs and lines at line feeds: no id or type holds either.
    for (const Item& item : whole.shown)
        require(!item.id.contains(QLatin1Char('\t')) && !item.id.contains(QLatin1Char('\n'))
                && !item.type.contains(QLatin1Char('\t')) && !item.type.contains(QLatin1Char('\n')));
    return 0;
}
