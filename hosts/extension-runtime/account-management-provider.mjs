// The account management surface: what the accounts screens may offer in
// this run. The desktop starts the host with OSTREL_ENVIRONMENT set to
// "production" only when its account configuration is valid; without it the
// screens offer nothing, so a person is never sent into a sign-in that the
// desktop would refuse. Sign-in, the profile and sign-out themselves run in
// the desktop's account bridge; nothing of an account passes through here.
const OPERATIONS = Object.freeze(['sign-in', 'profile', 'sign-out']);

export function accountSurface(environment) {
  const available = environment === 'production';
  return {
    surfaceId: 'account-management',
    environment: available ? environment : null,
    available,
    operations: available ? [...OPERATIONS] : [],
  };
}
