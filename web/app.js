// Placeholder until the web GUI's script is written.
"use strict";
