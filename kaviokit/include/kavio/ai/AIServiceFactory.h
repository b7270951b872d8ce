#pragma once
// Conveniences around the shared AIService. Any thread.

#include "kavio/ai/AIService.h"

namespace kavio::AIServiceFactory {

// AIService::shared(): nullptr when the model was unavailable at first use.
AIService* shared();
// Whether the model can be used now (asked afresh).
bool isAvailable();
// initialize() on the shared service, passing its error on; nothing when
// there is no shared service.
void initializeIfAvailable();

}  // namespace kavio::AIServiceFactory
