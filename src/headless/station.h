#pragma once
// update --all and station: every device on the bus, each with a run of its own.
#include <memory>

#include "headless/headless.h"
#include "headless/options.h"
#include "headless/printer.h"

namespace orvane::headless_detail {

// Runs update --all or station to its end; its exit status.
int run_station(const HeadlessOptions& options, const HeadlessDeps& deps,
                const std::shared_ptr<HeadlessPrinter>& printer);

}  // namespace orvane::headless_detail
