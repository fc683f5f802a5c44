#pragma once

// ThreadSanitizer build only: tells the sanitizer about the ordering Qt's
// event queue and connections give between threads (see the .cpp).
void tonvaleInstallQtHandoverAnnotations();
