// The note surface: answers "surface.observe" for surface "note" with the
// activation of the ostrel.note application.
import { surfaceProvider } from './surface-provider.mjs';

export default surfaceProvider({ packageId: 'ostrel.note', surfaceId: 'note' });
