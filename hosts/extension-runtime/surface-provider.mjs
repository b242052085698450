// What the four application surfaces (note, reader, worktable, feed) answer
// on "surface.observe": whether their application holds an activation now,
// with the tuple the desktop binds its sessions to. Each surface's provider
// module names its application; the host hands every provider the same view
// of its applications.
export function surfaceProvider({ packageId, surfaceId }) {
  return {
    packageId,
    surfaceId,
    observe(app, now, hostEpoch) {
      if (!app) return { surfaceId, state: 'unavailable', activeTuple: null };
      const active = app.enabled && app.leaseExpiresAt > now;
      return {
        surfaceId,
        packageId: app.packageId,
        contributionId: app.contributionId,
        state: active ? 'active' : 'inactive',
        activeTuple: active ? {
          sourceDigest: app.sourceDigest, bindingGeneration: app.generation, fenceToken: app.fenceToken, hostEpoch,
          leaseExpiresAt: new Date(app.leaseExpiresAt).toISOString(),
        } : null,
      };
    },
  };
}
