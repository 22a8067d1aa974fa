#pragma once

// What assistive technology sees of the painted controls: each answers with
// the role, name, state and actions of the standard control it stands for.
namespace Accessibility {

// Registers the page's interfaces with Qt's accessibility; once per process.
void install();

}  // namespace Accessibility
