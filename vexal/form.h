// HTML form encoding (application/x-www-form-urlencoded).
#ifndef VEXAL_FORM_H_
#define VEXAL_FORM_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexal {

// Field name -> values. std::map keeps names sorted by their bytes.
using Form = std::map<std::string, std::vector<std::string>>;

// "name=value" pairs joined by "&", names in byte order, values in list
// order. Letters, digits and "-_.~" stay; a space becomes "+"; every other
// byte becomes "%XX" with upper-case hex digits.
std::string EncodeForm(const Form& form);

// Appends `value` percent-encoded to `out`: letters, digits and "-_.~"
// stay; a space becomes "+" when `space_as_plus` (a form's values), else
// "%20"; every other byte becomes "%XX" with upper-case hex digits.
void AppendPercentEncoded(std::string& out, std::string_view value, bool space_as_plus);

}  // namespace vexal

#endif  // VEXAL_FORM_H_
