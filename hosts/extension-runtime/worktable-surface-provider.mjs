// The worktable surface: answers "surface.observe" for surface "worktable" with the
// activation of the ostrel.worktable application.
import { surfaceProvider } from './surface-provider.mjs';

export default surfaceProvider({ packageId: 'ostrel.worktable', surfaceId: 'worktable' });
