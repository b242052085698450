// The feed surface: answers "surface.observe" for surface "feed" with the
// activation of the ostrel.feed application.
import { surfaceProvider } from './surface-provider.mjs';

export default surfaceProvider({ packageId: 'ostrel.feed', surfaceId: 'feed' });
