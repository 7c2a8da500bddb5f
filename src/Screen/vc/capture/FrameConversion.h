#pragma once
// Grabbed BGRX pictures to planar 4:2:0 for the encoder (libyuv's ARGBToI420 reads the grab's
// memory directly), and the canvas that centres one application window on a picture of the
// main screen's size.

#include "platform/codec/picture.h"
#include "platform/x11/capture/screen_grabber.h"

namespace pivra {

// pixelBufferFromCGImage: w x h becomes w x (h, less one when odd). False (and `out` left as
// it was) for pictures smaller than 2 x 2. `out` is reused when it has the right size.
bool pixelBufferFromImage(const x11::GrabbedImage& image, codec::I420Buffer& out);

// cgimageToImageRef plus the conversion: the window picture centred on a black canvas of
// canvasWidth x canvasHeight (the main screen's size), parts outside cut off. The canvas height
// loses one row when odd, as above. False for a canvas smaller than 2 x 2.
bool windowCanvasFromImage(const x11::GrabbedImage& window, int canvasWidth, int canvasHeight, codec::I420Buffer& out);

}  // namespace pivra
