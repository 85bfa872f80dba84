#pragma once
// For screenshots only (scripts/screenshots.sh, through the separate program data-salvage-screenshots; the
// window program does not contain it): when DATA_SALVAGE_SCREENSHOT is set, the window fills in the
// two locations, shows a page, and can start a run with the confirmation answered "Yes", and it reports each
// page it shows on standard error. Without that variable this does nothing.

namespace wizard {

class TfrmKVDataInput;

void ApplyScreenshotHook(TfrmKVDataInput& window);

}  // namespace wizard
