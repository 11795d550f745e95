// Whether a text can be the name of an environment variable a test process gets.
#pragma once

#include <string>

// Empty when the name is letters (A-Z, a-z), digits and '_' and does not start with a digit;
// otherwise a message for the user, in the user's language, naming the text. Shells and most
// tools cannot read any other name, and a name with '=' in it would set a different variable.
std::string CheckEnvVarName(const std::string& name);
