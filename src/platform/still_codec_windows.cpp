#include "platform/still_codec.hpp"

#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <vector>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

// Releases a COM interface when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

std::string hresult_text(const char* what, HRESULT hr) {
  return std::string(what) + ": " + windows::error_text(static_cast<DWORD>(hr));
}

// COM is set up once per thread that codes images; a thread that already has it in another
// mode keeps it (RPC_E_CHANGED_MODE), which serves WIC just as well.
bool ensure_com() {
  thread_local const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

HRESULT create_factory(ComPtr<IWICImagingFactory>& factory) {
  if (!ensure_com()) return CO_E_NOTINITIALIZED;
  return ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(factory.out()));
}

// The picture in the layout the encoder takes: BGRA for PNG, BGR for JPEG.
std::vector<BYTE> encoder_pixels(StillFormat format, const base::RgbaFrame& frame, UINT& stride) {
  const std::size_t n = static_cast<std::size_t>(frame.width) * frame.height;
  const int channels = format == StillFormat::Png ? 4 : 3;
  stride = frame.width * channels;
  std::vector<BYTE> out(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = frame.pixels.data() + i * 4;
    BYTE* d = out.data() + i * channels;
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    if (channels == 4) d[3] = s[3];
  }
  return out;
}

}  // namespace

base::Status write_still(StillFormat format, const base::RgbaFrame& frame, std::FILE* out) {
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = create_factory(factory);
  if (FAILED(hr)) return base::unexpected(hresult_text("the Windows Imaging Component is not available", hr));
  ComPtr<IStream> stream;
  hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.out());
  if (FAILED(hr)) return base::unexpected(hresult_text("cannot create a memory stream", hr));
  ComPtr<IWICBitmapEncoder> encoder;
  const GUID container = format == StillFormat::Png ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
  hr = factory->CreateEncoder(container, nullptr, encoder.out());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  ComPtr<IWICBitmapFrameEncode> target;
  ComPtr<IPropertyBag2> properties;
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(target.out(), properties.out());
  if (SUCCEEDED(hr) && format == StillFormat::Jpeg) {
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    ::VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = 0.9f;
    hr = properties->Write(1, &option, &value);
  }
  if (SUCCEEDED(hr)) hr = target->Initialize(properties.get());
  if (SUCCEEDED(hr)) hr = target->SetSize(frame.width, frame.height);
  const GUID wanted = format == StillFormat::Png ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
  GUID pixel_format = wanted;
  if (SUCCEEDED(hr)) hr = target->SetPixelFormat(&pixel_format);
  if (SUCCEEDED(hr) && !::IsEqualGUID(pixel_format, wanted))
    return base::unexpected("the Windows Imaging Component cannot encode this pixel format");
  UINT stride = 0;
  std::vector<BYTE> pixels = encoder_pixels(format, frame, stride);
  if (SUCCEEDED(hr))
    hr = target->WritePixels(frame.height, stride, static_cast<UINT>(pixels.size()), pixels.data());
  if (SUCCEEDED(hr)) hr = target->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (FAILED(hr))
    return base::unexpected(hresult_text(format == StillFormat::Png ? "PNG encoding failed" : "JPEG encoding failed", hr));

  HGLOBAL memory = nullptr;
  hr = ::GetHGlobalFromStream(stream.get(), &memory);
  STATSTG stat{};
  if (SUCCEEDED(hr)) hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return base::unexpected(hresult_text("cannot read the encoded image", hr));
  const void* bytes = ::GlobalLock(memory);
  const std::size_t size = static_cast<std::size_t>(stat.cbSize.QuadPart);
  const bool written = bytes && std::fwrite(bytes, 1, size, out) == size;
  const int err = errno;
  if (bytes) ::GlobalUnlock(memory);
  if (!written) return base::unexpected(std::generic_category().message(err));
  return {};
}

struct PngDecoder::State {
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
};

PngDecoder::PngDecoder(const std::string& path, StillFormat format) : state_(std::make_unique<State>()) {
  const GUID wanted = format == StillFormat::Png ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
  const char* not_it = format == StillFormat::Png ? "not a PNG file" : "not a JPEG file";
  HRESULT hr = create_factory(state_->factory);
  if (FAILED(hr)) {
    message_ = hresult_text("the Windows Imaging Component is not available", hr);
    return;
  }
  const std::wstring wide = windows::widen(path);
  hr = state_->factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, state_->decoder.out());
  GUID container{};
  if (SUCCEEDED(hr)) hr = state_->decoder->GetContainerFormat(&container);
  // WIC would decode any format it knows; only the one asked for is one here.
  if (SUCCEEDED(hr) && !::IsEqualGUID(container, wanted)) {
    message_ = not_it;
    state_->decoder.reset();  // the file is not kept open by a decoder that has failed
    return;
  }
  if (SUCCEEDED(hr)) hr = state_->decoder->GetFrame(0, state_->frame.out());
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = state_->frame->GetSize(&w, &h);
  if (FAILED(hr)) {
    message_ = hr == WINCODEC_ERR_COMPONENTNOTFOUND || hr == WINCODEC_ERR_UNKNOWNIMAGEFORMAT
                   ? std::string(not_it)
                   : hresult_text("cannot read the file", hr);
    state_->frame.reset();
    state_->decoder.reset();
    return;
  }
  width_ = w;
  height_ = h;
  opened_ = true;
}

PngDecoder::~PngDecoder() = default;

bool PngDecoder::read_rgba(std::uint8_t* pixels) {
  if (!opened_) return false;
  ComPtr<IWICBitmapSource> converted;
  HRESULT hr = ::WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, state_->frame.get(), converted.out());
  const UINT stride = width_ * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * height_;
  if (SUCCEEDED(hr)) hr = converted->CopyPixels(nullptr, stride, static_cast<UINT>(size), pixels);
  if (FAILED(hr)) {
    message_ = hresult_text("cannot decode the picture", hr);
    return false;
  }
  for (std::size_t i = 0; i < size; i += 4) std::swap(pixels[i], pixels[i + 2]);
  return true;
}

}  // namespace velmora::platform
