#pragma once

// The program's resource trees register themselves while static objects are
// initialised, before main runs. These calls register a tree again, which does
// nothing when it is registered already; code that needs a tree calls them so
// that it does not depend on the linker having kept the static registration.
//
// The product pictures (":/images/" plus the picture names of the product catalogue).
void registerProductPictures();
// The common resources: the brand pictures, ":/images/tonvale_logo.png" among them.
void registerCommonResources();
