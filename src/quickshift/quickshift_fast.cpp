// Quick shift on the run's path: the parameter messages, then the density
// and linking passes through their kernel tables.
#include "quickshift/quickshift_fast.h"

#include "quickshift/quickshift_cpu.h"

namespace kep {

void quickshift(const Execution& execution, const image_t& im, float sigma, float tau, float* map,
                int32_t* parents, float* gaps, float* E, bool send_parameters) {
  const QuickshiftWindow w = quickshift_window(im, sigma, tau);
  if (send_parameters) quickshift_send_parameters(im, sigma, tau, w);
  quickshift_density(execution, im, sigma, w.R_loop, E);
  quickshift_link(execution, im, w.tR_loop, w.tau2, E, map, parents, gaps);
}

}  // namespace kep
