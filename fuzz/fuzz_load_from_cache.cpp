// LoadFromCache of every child kind with arbitrary images and told lengths.
//
// Input: unit (0 AC, 1 DC, 2 rectifier), mode, amount, then the image bytes.
//
// Checks: an image is taken over exactly when its length fits its own counts; a taken image
// makes the device data-ready and fresh; and the next round publishes the same bytes again,
// but for the time stamp the round writes (a restored device must not lose or move data).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "units.h"

namespace {

template <typename Unit>
void restore(fuzz::Input& in)
{
    auto ctrl = std::make_shared<fuzz::PublishingController>();
    auto dev = fuzz::make_child<typename Unit::Device>(ctrl);
    const std::uint8_t mode = in.u8();
    const std::uint8_t amount = in.u8();
    const fuzz::ExactBuffer image(in.rest());
    const int told = fuzz::told_length(mode, amount, image.size());
    // Half of the runs go through the controller's string form, which forwards to the byte form.
    const bool ok = (mode & 0x10) != 0 && told >= 0
                        ? dev->LoadFromCache(std::string(reinterpret_cast<const char*>(image.data()),
                                                         static_cast<std::size_t>(told)))
                        : dev->LoadFromCache(image.data(), told);
    const bool expected = told > 0 && Unit::acceptable(image.data(), told);
    if (ok != expected) fuzz::fail(ok ? "image with a wrong length taken over" : "well-formed image refused");
    Unit::check(*dev);
    if (!ok) {
        if (dev->IsDataReady()) fuzz::fail("refused image made the device data-ready");
        return;
    }
    if (!dev->IsDataReady()) fuzz::fail("restored device is not data-ready");
    float v = 0;
    std::string refusal;
    if (!fuzz::query(*dev, 0, "ia", v, refusal) && refusal == "数据已超时") fuzz::fail("restored data timed out at once");

    dev->RoundDone();
    const std::vector<unsigned char>& out = ctrl->last_image;
    if (out.size() != static_cast<std::size_t>(told)) fuzz::fail("round after restore publishes another length");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool stamp = i >= Unit::kTimeOffset && i < Unit::kTimeOffset + fuzz::kTimeStampSize;
        if (!stamp && out[i] != image.data()[i]) fuzz::fail("round after restore changed byte", std::to_string(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    switch (in.u8() % 3) {
    case 0: restore<fuzz::AcUnit>(in); break;
    case 1: restore<fuzz::DcUnit>(in); break;
    default: restore<fuzz::RcUnit>(in); break;
    }
    return 0;
}
